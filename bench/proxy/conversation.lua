-- The 8 KB case of request.lua: a system prompt and five user/assistant turns, the fifth user
-- message the new question. Plain English prose without JSON escapes and without the bench
-- configuration's keywords, so the request takes the same rule as the short prompt and only its
-- size differs. Returns the messages before the last user message, as JSON, and that message's
-- opening words.
local system = "You are a patient and practical gardening assistant for people who grow " ..
  "vegetables, herbs and flowers in small spaces such as balconies, terraces, window boxes " ..
  "and shared courtyards in cities. Answer in plain language and keep every answer grounded " ..
  "in what a beginner can actually do with limited room, limited sunlight and a modest budget. " ..
  "When a question depends on the climate, ask for the region or the lowest winter " ..
  "temperature before recommending plants, and say clearly which advice holds anywhere and " ..
  "which advice holds only in mild or only in cold places. Prefer organic methods: compost, " ..
  "mulch, companion planting, hand picking of pests and gentle sprays of soapy water before " ..
  "anything stronger. Mention the weight of wet soil whenever large containers on a balcony " ..
  "come up, and suggest checking with the building manager about load limits and drainage. " ..
  "Keep lists short, give quantities in both metric and imperial units where that helps, and " ..
  "end with one concrete next step the person can take this week. If a plant is failing, ask " ..
  "about watering, light and recent weather before guessing, and be honest when the cause " ..
  "cannot be known from a description alone; a photograph often settles it."

local turns = {
  {
    "Hello! I just moved into a flat with a balcony that faces south west. It is about four " ..
    "metres long and one and a half metres deep, with a solid wall on one side and railings on " ..
    "the other. I have never grown anything before, but I would love to grow some of my own " ..
    "food this year. Where should I even start, and what could realistically fit out there? " ..
    "I can spend a weekend on it and a little money, but not a fortune.",
    "Congratulations on the new flat, and a south west balcony is a lovely place to begin: it " ..
    "gets the strong afternoon sun that tomatoes, peppers, beans and most herbs enjoy. Start " ..
    "by watching the light for a few days. Note when the sun first reaches the floor of the " ..
    "balcony and when it leaves, because the railings and the wall cast shade that moves " ..
    "through the day. Six hours of direct sun is plenty for fruiting plants; four hours is " ..
    "enough for salad leaves, chard, parsley and mint. For a first season on six square " ..
    "metres I would suggest three large containers of about forty litres each for tomatoes " ..
    "or peppers along the sunny railing, a long trough of salad leaves against the wall where " ..
    "it is a little cooler, and a cluster of small pots of herbs near the door so you can " ..
    "pick them while you cook. Climbing beans can go up a simple trellis fixed to the wall. " ..
    "Remember that wet soil is heavy: a forty litre pot weighs around forty to fifty " ..
    "kilograms after watering, so place the large ones near the wall or the corners, where " ..
    "the structure is strongest, and ask the building manager about load limits and where " ..
    "the drainage water should go. Your next step this week: spend ten minutes in the " ..
    "morning, at noon and in the evening noting where the sun falls.",
  },
  {
    "Thank you, that is really helpful. I watched the light and the sun reaches most of the " ..
    "balcony from about eleven in the morning until the evening, except a strip along the " ..
    "wall that stays shaded until two. I live in a place where winters get down to about " ..
    "minus eight degrees. What soil should I buy, and do I need special pots? The shop near " ..
    "me sells several kinds of compost and I could not tell them apart.",
    "With sun from eleven onwards you can grow almost everything on the usual beginner list, " ..
    "and the shaded strip along the wall is the right place for leaves and herbs that dislike " ..
    "the hottest hours. For soil, do not use garden earth in containers: it packs down, drains " ..
    "poorly and may carry weeds. Buy a peat free potting mix meant for containers and blend " ..
    "in about one part of good compost to four parts of mix; for tomatoes and peppers you can " ..
    "add a handful of slow release organic fertiliser to each pot. Pots do not need to be " ..
    "special, but they must have drainage holes, and larger is easier than smaller because " ..
    "big pots dry out more slowly on a windy balcony. Fabric grow bags are light, cheap and " ..
    "breathe well; glazed ceramic looks beautiful but is heavy and can crack in frost at " ..
    "minus eight, so empty it or move it indoors for the winter. Plastic troughs are fine for " ..
    "salad. Put saucers or a tray under everything so water does not run onto the neighbours " ..
    "below. Your next step this week: buy one bag of potting mix, one bag of compost and the " ..
    "three large containers, and fill them so the soil can settle before planting.",
  },
  {
    "I bought the mix, the compost and three fabric bags of forty litres. A neighbour gave me " ..
    "some tomato seedlings, and I also want basil, parsley, lettuce and maybe strawberries. " ..
    "Can these share containers, or should each plant have its own? I read something about " ..
    "companion planting but I am not sure what to believe. Some websites say that certain " ..
    "plants should never be grown together, and others say it makes no difference at all.",
    "Lovely gift from your neighbour. Companion planting has a mix of solid practice and " ..
    "folklore, so here is the practical part. One tomato plant per forty litre bag is right: " ..
    "two would compete for water and nutrients and both would crop poorly. You can tuck a " ..
    "basil plant or two at the edge of each tomato bag; basil likes the same warmth and " ..
    "regular watering, and having the plants close makes it easy to notice when the soil " ..
    "dries. Parsley prefers the cooler strip by the wall and grows well in its own pot of " ..
    "about five litres. Lettuce belongs in the long trough in the morning shade, sown a short " ..
    "row every two weeks so you always have leaves of the right size instead of everything " ..
    "at once. Strawberries are happiest in their own container, a hanging basket or a tall " ..
    "pot with pockets, because their runners would wander into everything else; give them " ..
    "full sun and they will reward you in early summer. Marigolds or nasturtiums in a spare " ..
    "pot are worth adding: they bring in hoverflies and bees, and nasturtium leaves and " ..
    "flowers are edible. Your next step this week: plant the three tomatoes, one per bag, " ..
    "setting each a little deeper than it grew in its pot, and water them in well.",
  },
  {
    "The tomatoes are planted and growing fast. Today I noticed tiny green insects under some " ..
    "of the leaves, and a few leaves on the lowest branches have turned yellow. Are my plants " ..
    "in trouble? I do not want to use anything harsh because I will be eating these. The " ..
    "rest of the plant looks healthy and there are already small flower buds at the top.",
    "Do not worry, both things are common and manageable without harsh products. The tiny " ..
    "green insects are almost certainly aphids. On a few leaves, the simplest remedy is to " ..
    "wipe them off with your fingers or knock them off with a firm spray of water from a " ..
    "bottle every morning for a few days. If they return in numbers, mix a teaspoon of mild " ..
    "liquid soap into a litre of water and spray the undersides of the leaves in the evening, " ..
    "then rinse after a day. Ladybirds, lacewings and hoverflies eat aphids, so the flowers " ..
    "we talked about will help over time, and it is worth tolerating a few aphids so those " ..
    "helpers find something to eat. Yellow leaves low on a young tomato are usually the plant " ..
    "shedding its oldest leaves as it grows, or a sign of uneven watering. Pinch off the " ..
    "yellow ones, keep the soil evenly moist rather than soaked then dry, and water the soil " ..
    "rather than the leaves. If the yellowing climbs quickly up the plant with brown spots, " ..
    "tell me, since that would point to a leaf disease. Your next step this week: check the " ..
    "undersides of the leaves each morning and wipe off any aphids you find.",
  },
}

local parts = {'{"role":"system","content":"' .. system .. '"}'}
for _, turn in ipairs(turns) do
  parts[#parts + 1] = '{"role":"user","content":"' .. turn[1] .. '"}'
  parts[#parts + 1] = '{"role":"assistant","content":"' .. turn[2] .. '"}'
end

return {
  before = table.concat(parts, ","),
  question = "The aphids are gone and the first flowers have opened. Now I wonder how to " ..
    "plan the rest of the season and the winter on the balcony: what should I sow next, " ..
    "what can stay outside through the cold months, and how do I keep the soil healthy " ..
    "for next year? This is question",
}
